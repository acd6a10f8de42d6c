export interface Person {
  name: string;
  age: number;
}

export function greet(person: Person): string {
  return `Hello, ${person.name} (${person.age})`;
}
